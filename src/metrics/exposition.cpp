/*
 * Appends Prometheus text to one growing string. Starting a family writes its HELP and TYPE lines
 * and remembers the name, which is then put in front of every sample line, so a family has to be
 * started before its samples. A sample line is built in two steps: series() writes the name,
 * labels and a closing blank, then the caller appends the value and the newline.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

// Double quotes are escaped in label values, which stand between quotes, but not in help text: a"b
// stays as it is in a HELP line.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

template <typename T>
void appendNumber(std::string& out, T value) {
  // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room and
  // its error code is not looked at.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void appendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    // The bound keeps the cast inside the int64 range; NaN and the infinities have to be handled
    // before it.
    appendNumber(out, static_cast<std::int64_t>(value));  // byte counts read best whole
  } else {
    // As Go's strconv 'g' writes it, like the usual client libraries: 0.0005, not 5e-04.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
    out.append(buf, r.ptr);
  }
}

const char* typeName(Type type) {
  switch (type) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

void Exposition::family(std::string_view name, Type type, std::string_view help) {
  name_ = name;
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

void Exposition::series(std::string_view suffix, Labels labels, const Label* extra) {
  out_ += name_;
  out_ += suffix;
  if (labels.size() == 0 && extra == nullptr) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto add = [&](const Label& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    appendEscaped(out_, l.value, true);
    out_ += '"';
  };
  for (const Label& l : labels) add(l);
  if (extra != nullptr) add(*extra);
  out_ += "} ";
}

void Exposition::sample(Labels labels, std::uint64_t value) {
  series("", labels, nullptr);
  appendNumber(out_, value);
  out_ += '\n';
}

void Exposition::sample(Labels labels, std::int64_t value) {
  series("", labels, nullptr);
  appendNumber(out_, value);
  out_ += '\n';
}

void Exposition::sample(Labels labels, double value) {
  series("", labels, nullptr);
  appendDouble(out_, value);
  out_ += '\n';
}

void Exposition::histogram(Labels labels, const util::Histogram::Snapshot& s) {
  std::string le;
  // Counts are written as the snapshot holds them. With bounds 0.1 and 1 and three buckets, the le
  // values are 0.1, 1 and +Inf.
  for (std::size_t i = 0; i < s.buckets.size(); ++i) {
    le.clear();
    if (i < s.bounds.size()) {
      appendDouble(le, s.bounds[i]);
    } else {
      le = "+Inf";
    }
    const Label bound{"le", le};
    series("_bucket", labels, &bound);
    appendNumber(out_, s.buckets[i]);
    out_ += '\n';
  }
  series("_sum", labels, nullptr);
  appendDouble(out_, s.sumSeconds);
  out_ += '\n';
  series("_count", labels, nullptr);
  appendNumber(out_, s.count);
  out_ += '\n';
}

}  // namespace metrics
