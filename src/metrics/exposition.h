#pragma once
// Builds a Prometheus text exposition (format version 0.0.4): metric families,
// each a HELP and a TYPE line followed by its samples. Knows nothing of what is
// measured; the caller reads its figures and writes them here at scrape time.
// One thread at a time.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/histogram.h"

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Counter, Gauge, Histogram };

struct Label {
  std::string_view name;
  std::string_view value;  // any text: escaped as the format wants
};
using Labels = std::initializer_list<Label>;

class Exposition {
 public:
  // Starts a family; the samples written next belong to it. The name must be a
  // valid metric name (it is written as given); help is escaped.
  void family(std::string_view name, Type type, std::string_view help);

  // One sample of the current counter or gauge family. Integers are written
  // exactly; a double in its shortest form that reads back the same.
  void sample(Labels labels, std::uint64_t value);
  void sample(Labels labels, std::int64_t value);
  void sample(Labels labels, double value);

  // One series of the current histogram family: a cumulative bucket per bound
  // and +Inf, then the sum and the count.
  void histogram(Labels labels, const util::Histogram::Snapshot& snapshot);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void series(std::string_view suffix, Labels labels, const Label* extra);

  std::string out_;
  std::string name_;
};

}  // namespace metrics
