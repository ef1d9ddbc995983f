// A SAX handler that writes down every call it receives, for comparing two readers of one text;
// it can refuse a given call, to compare where a refusal stops them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorsa::saxjson {

class Events final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // refuseAt: the number of the call (from 0) that returns false; negative: none.
  explicit Events(long refuseAt = -1) : refuseAt_(refuseAt) {}
  std::vector<std::string> seen;

  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("uint " + std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override { return add("float " + text); }
  bool string(string_t& s) override { return add("string " + s); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t n) override { return add("{" + std::to_string(n)); }
  bool key(string_t& k) override { return add("key " + k); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t n) override { return add("[" + std::to_string(n)); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    seen.push_back("error");
    return false;
  }

 private:
  bool add(std::string e) {
    seen.push_back(std::move(e));
    return static_cast<long>(seen.size()) - 1 != refuseAt_;
  }
  long refuseAt_;
};

}  // namespace qorsa::saxjson
