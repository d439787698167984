#include "shell/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/text.h"
#include "shell/home.h"

namespace vellora::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// One entry per field, in declared order: the key and where the value lives.
using Member = std::variant<bool Settings::*, std::string Settings::*, std::optional<std::int32_t> Settings::*,
                            std::optional<std::uint32_t> Settings::*>;
struct Field {
  std::string_view key;
  Member member;
  bool required;  // a missing key fails the whole read
};

const std::array<Field, 15> kFields = {{
    {"keep_models", &Settings::keep_models, true},
    {"inject_enabled", &Settings::inject_enabled, true},
    {"copy_to_clipboard", &Settings::copy_to_clipboard, false},
    {"lang", &Settings::lang, true},
    {"ui_lang", &Settings::ui_lang, false},
    {"theme", &Settings::theme, false},
    {"hotkey", &Settings::hotkey, false},
    {"stt_model", &Settings::stt_model, false},
    {"llm_model", &Settings::llm_model, false},
    {"autostart", &Settings::autostart, false},
    {"window_x", &Settings::window_x, false},
    {"window_y", &Settings::window_y, false},
    {"window_w", &Settings::window_w, false},
    {"window_h", &Settings::window_h, false},
    {"onboarding_done", &Settings::onboarding_done, false},
}};

int field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// A scalar as the parser delivered it.
struct Null {};
struct Float {};
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, Float, std::string>;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

template <class N>
bool store_integer(std::optional<N>& slot, const Scalar& value) {
  using Limits = std::numeric_limits<N>;
  if (std::holds_alternative<Null>(value)) {
    slot.reset();
    return true;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u > static_cast<std::uint64_t>(Limits::max())) return false;
    slot = static_cast<N>(*u);
    return true;
  }
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i < static_cast<std::int64_t>(Limits::min()) || *i > static_cast<std::int64_t>(Limits::max())) return false;
    slot = static_cast<N>(*i);
    return true;
  }
  return false;  // fractions, exponents, texts, booleans
}

// Puts a value into field `index`; false when its type or range is wrong.
bool store(Settings& s, std::size_t index, const Scalar& value) {
  return std::visit(Overload{
                        [&](bool Settings::*m) {
                          if (const auto* b = std::get_if<bool>(&value)) return (s.*m = *b, true);
                          return false;
                        },
                        [&](std::string Settings::*m) {
                          if (const auto* t = std::get_if<std::string>(&value)) return (s.*m = *t, true);
                          return false;
                        },
                        [&](std::optional<std::int32_t> Settings::*m) { return store_integer(s.*m, value); },
                        [&](std::optional<std::uint32_t> Settings::*m) { return store_integer(s.*m, value); },
                    },
                    kFields[index].member);
}

// Reads the record from the parser's events without building a document, so
// that no depth of nesting can exhaust the stack. Returning false from any
// event stops the parse and fails the read.
class RecordReader {
 public:
  Settings record;
  std::array<bool, kFields.size()> present{};

  bool null() { return scalar(Null{}); }
  bool boolean(bool b) { return scalar(b); }
  bool number_integer(std::int64_t n) { return scalar(n); }
  bool number_unsigned(std::uint64_t n) { return scalar(n); }
  bool number_float(double, const std::string&) { return scalar(Float{}); }
  bool string(std::string& t) { return scalar(std::move(t)); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Shape::Object); }
  bool start_array(std::size_t) { return open(Shape::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (depth_ != 1) return true;  // inside a skipped value
    if (!seen_.insert(k).second) return false;
    current_ = field_index(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Shape { None, Object, Array };

  // The field that the next value at depth 1 belongs to; -1 for a skipped key.
  int target() {
    if (top_ == Shape::Array) {
      if (next_element_ >= kFields.size()) return -2;  // a sixteenth element
      return static_cast<int>(next_element_++);
    }
    return current_;
  }

  bool scalar(Scalar value) {
    if (depth_ == 0) return false;  // a top-level scalar is no record
    if (depth_ > 1) return true;
    int index = target();
    if (index == -2) return false;
    if (index < 0) return true;
    auto i = static_cast<std::size_t>(index);
    present[i] = true;
    return store(record, i, value);
  }

  bool open(Shape shape) {
    if (depth_ == 0) {
      top_ = shape;
    } else if (depth_ == 1 && target() != -1) {
      return false;  // no field holds an object or array; unknown keys may
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Shape top_ = Shape::None;
  std::size_t depth_ = 0;
  int current_ = -1;
  std::size_t next_element_ = 0;
  std::set<std::string, std::less<>> seen_;
};

// Guards every change of the file: load-change-save of update and save
// itself.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

// A settings file is a few hundred bytes; anything this large is not one,
// and reading it would only cost memory.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

std::optional<std::string> read_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hang every reader.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) return std::nullopt;
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > static_cast<std::size_t>(kMaxFileSize)) return std::nullopt;
  }
}

// Writes `text` to a new file next to `target` and renames it into place, so
// that the old content stays whole until the new one is complete.
Status replace_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
  }
  // Write through a symbolic link (dotfile managers link settings files)
  // instead of replacing the link by a plain file.
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  static std::atomic<unsigned> counter{0};
  fs::path temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = folder / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && (errno != EEXIST || attempt >= 100)) return fail(os_error_text(errno));
  }
  // Keep the permissions the user gave the file.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd.get(), st.st_mode & 07777);

  Status written = write_all(fd.get(), text);
  if (written && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
  if (Status closed = fd.close(); !closed && written) written = std::move(closed);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

std::string default_ui_lang() { return Settings::defaults().ui_lang; }
std::string default_theme() { return Settings::defaults().theme; }
std::string default_hotkey() { return Settings::defaults().hotkey; }
std::string default_stt() { return Settings::defaults().stt_model; }
std::string default_llm() { return Settings::defaults().llm_model; }

fs::path settings_path() { return home_dir() / "Library/Application Support/Vellora/settings.json"; }

std::optional<Settings> parse(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // The parser would skip a byte-order mark silently; it is no white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser takes a NUL byte for the end of the text, so whatever
  // followed it would pass unread; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  RecordReader reader;
  try {
    if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].required && !reader.present[i]) return std::nullopt;
  }
  return std::move(reader.record);
}

Settings load() {
  try {
    if (auto text = read_file(settings_path())) {
      if (auto record = parse(*text)) return std::move(*record);
    }
  } catch (const std::exception&) {
    // Out of memory while reading: the defaults, like any other bad file.
  }
  return Settings::defaults();
}

ordered_json to_json(const Settings& s) {
  ordered_json object = ordered_json::object();
  for (const auto& field : kFields) {
    std::visit(Overload{
                   [&](bool Settings::*m) { object[std::string(field.key)] = s.*m; },
                   [&](std::string Settings::*m) { object[std::string(field.key)] = s.*m; },
                   [&](auto m) {
                     const auto& v = s.*m;
                     object[std::string(field.key)] = v ? ordered_json(*v) : ordered_json(nullptr);
                   },
               },
               field.member);
  }
  return object;
}

std::string to_file_text(const Settings& s) {
  // Texts that are not valid UTF-8 (never from the file or the window, but
  // possible from a caller) are written with U+FFFD instead of failing.
  return to_json(s).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status save(const Settings& s) {
  std::lock_guard lock(write_mutex());
  return replace_file(settings_path(), to_file_text(s));
}

Settings update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(write_mutex());
  Settings s = load();
  change(s);
  if (auto saved = replace_file(settings_path(), to_file_text(s)); !saved) {
    fmt::print(stderr, "[settings] kaydedilemedi: {:#}\n", saved.error());
  }
  return s;
}

}  // namespace vellora::settings
