/*
 * Formats a nanosecond count as short text, filling a stack buffer from its end towards the front.
 * The helpers take the index of the first used byte and return the new one, so units and digits
 * are written last to first.
 */
#include "foundation/duration.h"

#include <cstdint>

namespace zel {
namespace {

// Writes v/10^prec with its fraction (trailing zeros dropped) at the end of buf[0..w).
int FormatFraction(char* buf, int w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  // The point is written only after a nonzero digit: 1500000 with prec 6 gives ".5" and rest 1,
  // while 2000000 gives no fraction.
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t ns = d.count();
  // Negating in unsigned arithmetic keeps the smallest int64_t value well defined.
  uint64_t u = ns < 0 ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  bool neg = ns < 0;

  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u < 1'000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec, u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9, u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // 90 s leaves 30 for the seconds and 1 for the minutes, giving "1m30s"; 3600 s keeps its zero
    // parts, "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace zel
