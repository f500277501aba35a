/*
 * Builds printf-style text of any length by measuring it first and writing it second, then returns
 * it or sends it to a stream.
 */
#include "common/print.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string vformatted(const char* format, va_list args) {
  // The measuring call uses up args, so the writing call needs a copy taken beforehand.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string text;
  // A formatting error (negative) or an empty result gives an empty string.
  if (n > 0) {
    // vsnprintf also writes a terminator; the extra byte holds it and is then cut off.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformatted(format, args);
  va_end(args);
  return text;
}

void print(std::ostream& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformatted(format, args);
  va_end(args);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}
