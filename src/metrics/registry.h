// A small metrics registry of the Prometheus data model: families of
// labelled counters and gauges, and the text exposition format. Every
// operation is safe from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace metrics {

class Counter {
 public:
  void Add(std::uint64_t v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// One metric family as the registry sees it.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  // Appends the family in the text exposition format.
  virtual void render(std::string& out) const = 0;
};

namespace detail {
void renderFamily(std::string& out, const std::string& name, const std::string& help, const char* type,
                  const std::vector<std::string>& labelNames,
                  const std::vector<std::pair<std::vector<std::string>, std::string>>& series);
inline std::string valueText(std::uint64_t v) { return std::to_string(v); }
inline std::string valueText(std::int64_t v) { return std::to_string(v); }
}  // namespace detail

// A family of one metric kind keyed by label values. A series, once made,
// lives as long as the family.
template <class Metric>
class MetricVec final : public Collector {
 public:
  MetricVec(std::string name, std::string help, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

  // The series for these label values (one value per label name), made on
  // first use; equal values share one series.
  std::shared_ptr<Metric> withLabelValues(std::vector<std::string> values) {
    values.resize(labelNames_.size());
    std::lock_guard lock(mu_);
    auto& slot = series_[std::move(values)];
    if (!slot) slot = std::make_shared<Metric>();
    return slot;
  }

  const std::string& Name() const override { return name_; }

  void render(std::string& out) const override {
    std::vector<std::pair<std::vector<std::string>, std::string>> rows;
    {
      std::lock_guard lock(mu_);
      rows.reserve(series_.size());
      for (const auto& [labels, m] : series_) rows.emplace_back(labels, detail::valueText(m->Value()));
    }
    detail::renderFamily(out, name_, help_, typeName(), labelNames_, rows);
  }

 private:
  static const char* typeName();

  const std::string name_, help_;
  const std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<Metric>> series_;
};

template <>
inline const char* MetricVec<Counter>::typeName() {
  return "counter";
}
template <>
inline const char* MetricVec<Gauge>::typeName() {
  return "gauge";
}

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;

class Registry {
 public:
  // Fails when a family of the same name is already registered.
  base::Error Register(std::shared_ptr<Collector> c);
  // Every family, sorted by name, in the text exposition format (0.0.4).
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> families_;
};

// The Content-Type of render's output.
inline constexpr const char* textContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
