// Turns the bench programs' JSON results into one table: a line per figure with its target,
// the peer's figure from the same run, their ratio and whether the target is met. Writes
// the same lines as JSON. The figures and targets are listed in bench/targets.json.
// Usage: bench_table <targets.json> <results folder> <output json> <load at start>
#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <array>
#include <cmath>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened comes back as an empty string, which does not parse as JSON:
// `figure` then reports "unreadable results", while `main`'s own parse of the targets throws.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both units are expressed in nanoseconds and divided, so "ms" to "us" gives 1e6 / 1e3 = 1000. If
// either unit is not one of the four, the factor is 1 and the number stays as written.
double unit_factor(std::string_view from, std::string_view to) {
  auto ns = [](std::string_view u) {
    if (u == "ns") return 1.0;
    if (u == "us") return 1e3;
    if (u == "ms") return 1e6;
    if (u == "s") return 1e9;
    return 0.0;
  };
  double a = ns(from), b = ns(to);
  return a > 0 && b > 0 ? a / b : 1.0;
}

// One figure of one benchmark of one program's results: "real_time" and "cpu_time" in
// `unit`, or a counter as written.
std::optional<double> figure(const fs::path& dir, const json::object& ref, std::string_view unit, std::string& why) {
  auto file = dir / (std::string(ref.at("file").as_string()) + ".json");
  if (!fs::exists(file)) {
    why = "not run";
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto doc = json::parse(read(file), ec);
  // The checks run in this order because `as_object` throws on anything but an object. With the
  // error code passed to `parse`, a truncated file costs one figure its value and the rest of the
  // table still gets built.
  if (ec || !doc.is_object() || !doc.as_object().contains("benchmarks")) {
    why = "unreadable results";
    return std::nullopt;
  }
  const std::string_view name = ref.at("benchmark").as_string();
  const std::string_view field = ref.at("field").as_string();
  // The first entry with the wanted name decides, whether it yields a number or a reason; later
  // entries with the same name are not looked at.
  for (const auto& b : doc.at("benchmarks").as_array()) {
    const auto& o = b.as_object();
    if (o.at("name").as_string() != name) continue;
    // Checked before the field is read, so a benchmark that skipped itself with an error shows its
    // own message instead of a number.
    if (auto* err = o.if_contains("error_occurred"); err && err->is_bool() && err->as_bool()) {
      auto* m = o.if_contains("error_message");
      why = m && m->is_string() ? std::string(m->as_string()) : "failed";
      return std::nullopt;
    }
    auto* v = o.if_contains(field);
    if (!v || !v->is_number()) {
      why = "no such figure in this run";
      return std::nullopt;
    }
    double x = v->to_number<double>();
    // Only the two times follow the benchmark's `time_unit`: a `real_time` of 2500000 in "ns"
    // becomes 2.5 for a target in "ms". Counters must already be in the unit the target names.
    if (field == "real_time" || field == "cpu_time") x *= unit_factor(o.at("time_unit").as_string(), unit);
    return x;
  }
  why = "not run";
  return std::nullopt;
}

// Keeps about three significant digits: 1234.6 prints as "1235", 12.34 as "12.3" and 0.01234 as
// "0.0123". The size is compared before rounding, so 99.96 prints as "100.0".
std::string num(double x) {
  char buf[64];
  if (std::fabs(x) >= 100) std::snprintf(buf, sizeof buf, "%.0f", x);
  else if (std::fabs(x) >= 10) std::snprintf(buf, sizeof buf, "%.1f", x);
  else std::snprintf(buf, sizeof buf, "%.3g", x);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bench_table <targets.json> <results folder> <output json> <load>\n";
    return 2;
  }
  auto targets = json::parse(read(argv[1]));
  fs::path dir = argv[2];
  // Text that is not a number reads as 0, which counts as an unloaded machine.
  const double load = std::atof(argv[4]);
  const bool loaded = load > 2;
  json::array lines;
  // The header is a row like the others, so its titles count in the column widths too.
  std::vector<std::array<std::string, 7>> rows;
  rows.push_back({"figure", "value", "target", "peer", "ratio", "result", "note"});
  for (const auto& t : targets.as_array()) {
    const auto& o = t.as_object();
    std::string unit(o.at("unit").as_string());
    std::string why;
    auto value = figure(dir, o.at("value").as_object(), unit, why);
    std::optional<double> peer;
    std::string peer_name, peer_why;
    if (auto* p = o.if_contains("peer")) {
      peer_name = p->as_object().at("name").as_string();
      // Asked for in the same unit as our own value, so the two can be divided directly.
      peer = figure(dir, p->as_object(), unit, peer_why);
    }
    // The ratio is how many times better than the peer (for times: the peer's over ours).
    std::optional<double> ratio;
    const bool higher_better = o.at("better").as_string() == "higher";
    // Above 1 means better than the peer in both directions: with lower being better, 2 ms against
    // the peer's 6 ms gives 3. Without two positive values there is no ratio, which also rules out
    // a division by zero.
    if (value && peer && *value > 0 && *peer > 0) ratio = higher_better ? *value / *peer : *peer / *value;
    const std::string_view on = o.at("target_on").as_string();  // "value" or "ratio"
    const double limit = o.at("target").to_number<double>();
    const std::string_view op = o.at("op").as_string();           // "<=" or ">="
    std::optional<double> judged = on == "ratio" ? ratio : value;
    std::string result;
    // Our own missing value is tested first, because it leaves the ratio empty as well and would
    // otherwise be reported as a missing peer.
    if (!value) result = "not run";
    else if (!judged) result = "no peer";
    else result = (op == "<=" ? *judged <= limit : *judged >= limit) ? "met" : "missed";
    std::string note;
    if (!value) note = why;
    else if (on == "ratio" && !peer) note = peer_name + ": " + (peer_why.empty() ? "not measured" : peer_why);
    // The remark from the targets file explains a figure that has a value but did not meet its
    // target; a met target doesn't show it.
    if (auto* n = o.if_contains("note"); n && result != "met" && value) note += (note.empty() ? "" : "; ") + std::string(n->as_string());
    if (loaded) note += (note.empty() ? "" : "; ") + std::string("load ") + num(load) + " > 2";
    std::string target_text(o.at("target_text").as_string());
    rows.push_back({std::string(o.at("figure").as_string()), value ? num(*value) + " " + unit : "-", target_text,
                    peer ? peer_name + " " + num(*peer) + " " + unit : (peer_name.empty() ? "-" : peer_name + " -"),
                    ratio ? num(*ratio) + "x" : "-", result, note});
    // The JSON line keeps the numbers unrounded and writes null where the table shows a dash.
    json::object line;
    line["figure"] = o.at("figure");
    line["value"] = value ? json::value(*value) : json::value(nullptr);
    line["unit"] = unit;
    line["target"] = target_text;
    line["peer"] = peer_name.empty() ? json::value(nullptr) : json::value(peer_name);
    line["peer_value"] = peer ? json::value(*peer) : json::value(nullptr);
    line["ratio"] = ratio ? json::value(*ratio) : json::value(nullptr);
    line["result"] = result;
    line["note"] = note;
    line["load"] = load;
    lines.push_back(std::move(line));
  }
  std::array<std::size_t, 7> width{};
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::cout << "\nThe figures (machine load at start " << num(load) << (loaded ? ", above 2: real-time figures are pessimistic" : "")
            << ")\n";
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the widest cell plus two spaces: a 5-character cell in a column 8 wide gets 5
      // spaces. The last column gets none, and the loop below trims what an empty note leaves
      // behind.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << "\n";
  }
  json::object out;
  out["load"] = load;
  out["lines"] = std::move(lines);
  std::ofstream(argv[3]) << json::serialize(out) << "\n";
  std::cout << "\n(also in " << argv[3] << ")\n";
  // A missed target does not change the exit code; a caller has to read the "result" fields.
  return 0;
}
