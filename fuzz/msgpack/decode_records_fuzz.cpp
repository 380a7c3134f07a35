// Decodes every agent record from arbitrary bytes. Besides crashes, leaks and
// undefined behaviour, it checks that decoding is a pure function of the
// payload (the decoder keeps no state between calls) and that bytes after the
// first value never change the result.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "api/decode_agent_record.h"
#include "shared/records.h"

namespace {

// Equality that treats a NaN as equal to itself, so that a payload holding
// NaN still compares equal to its own second decoding.
bool same(const std::string& a, const std::string& b) { return a == b; }
bool same(std::int64_t a, std::int64_t b) { return a == b; }
bool same(std::uint64_t a, std::uint64_t b) { return a == b; }
bool same(std::uint32_t a, std::uint32_t b) { return a == b; }
bool same(bool a, bool b) { return a == b; }
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool same(std::monostate, std::monostate) { return true; }
bool same(const util::TimePoint& a, const util::TimePoint& b) { return a == b; }
bool same(const msgpack::Extension& a, const msgpack::Extension& b) { return a == b; }
bool same(const msgpack::Value& a, const msgpack::Value& b);
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b);
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b);
template <typename Record>
  requires msgpack::Record<Record>
bool same(const Record& a, const Record& b);

template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!same(a[k], b[k])) return false;
  }
  return true;
}
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
bool same(const msgpack::Value::Map& a, const msgpack::Value::Map& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same(i->second, j->second)) return false;
  }
  return true;
}
bool same(const msgpack::Value& a, const msgpack::Value& b) {
  const auto& va = a.asVariant();
  const auto& vb = b.asVariant();
  if (va.index() != vb.index()) return false;
  return std::visit(
      [&](const auto& x) { return same(x, std::get<std::remove_cvref_t<decltype(x)>>(vb)); }, va);
}
template <typename Record>
  requires msgpack::Record<Record>
bool same(const Record& a, const Record& b) {
  return std::apply(
      [&](const auto&... fa) {
        return std::apply([&](const auto&... fb) { return (same(fa, fb) && ...); }, fieldsOf(b));
      },
      fieldsOf(a));
}

template <typename Record>
void decodeAll(std::string_view input) {
  const auto first = api::decodeAgentRecord<Record>(input);
  const auto again = api::decodeAgentRecord<Record>(input);
  if (!same(first, again)) std::abort();
  if (first) {
    const std::string extended = std::string(input) + "\xc1\xdb\xff\xff\xff\xff";
    const auto longer = api::decodeAgentRecord<Record>(extended);
    if (!same(longer, first)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decodeAll<shared::CheckInNats>(input);
  decodeAll<shared::PublicIPNats>(input);
  decodeAll<shared::AgentInfoNats>(input);
  decodeAll<shared::WinDisksNats>(input);
  decodeAll<shared::WinSvcNats>(input);
  decodeAll<shared::WinWMINats>(input);
  return 0;
}
