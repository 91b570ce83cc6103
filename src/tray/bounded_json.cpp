#include "tray/bounded_json.hpp"

#include <string>

namespace corvane::tray {

namespace {

// Reads the document without building it, counting levels and values; stops at the first
// bound passed or syntax error.
class BoundsCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // The library's own message quotes the text read last, which may be the secret.
    failure_ = "not valid JSON (syntax error at byte " + std::to_string(position) + ")";
    return false;
  }

  const std::string& failure() const { return failure_; }

 private:
  bool value() {
    if (++values_ <= MAX_JSON_VALUES) return true;
    failure_ = "more than " + std::to_string(MAX_JSON_VALUES) + " values";
    return false;
  }
  bool open() {
    if (++depth_ > MAX_JSON_DEPTH) {
      failure_ = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  size_t values_ = 0;
  std::string failure_;
};

}  // namespace

void check_json_bounds(std::string_view text) {
  BoundsCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) throw JsonInputError(check.failure());
}

}  // namespace corvane::tray
