#pragma once

// A readable form of the logger's JSON lines, for operators at a terminal and for the journal.
//
//   08:42:22.120 WARN  Не удалось отписаться  error="connection reset" topic=cmd
//
// Every line in gives at most one screen line out: control characters are shown escaped, long
// field values are cut, and a line that is not one of ours is shown as it stands.

#include <cstddef>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace zel {

struct LogViewOptions {
  EventLevel minLevel = EventLevel::kInfo;  // lines without a level are shown whatever this is
  bool color = false;                       // ANSI colours for a terminal
  bool time = true;                         // the HH:MM:SS.mmm column
};

// The text form of one JSON log line (without a newline), or nullopt when its level is below
// options.minLevel.
std::optional<std::string> FormatLogLine(std::string_view line, const LogViewOptions& options);

// "<level>: <message> key=value ..." without time or colour: the form for standard error when
// the journal, which stamps its own time, collects it.
std::string PlainLogLine(std::string_view line);

// `text` made safe for one screen line, as the viewer shows field values: control characters,
// C1 controls, line separators, direction overrides and bytes that are not UTF-8 shown escaped
// (\x1b, \u202e); with max_chars, a longer text is cut to that many characters ending in "…".
// For any text that came from outside and goes to an operator's terminal.
std::string ScreenText(std::string_view text, size_t max_chars = 0);

// debug, info, warn or error (any letter case).
std::optional<EventLevel> ParseLevelName(std::string_view name);

struct LogViewArgs {
  std::string file;
  bool follow = false;
  LogViewOptions options;
  // Only the last N shown lines of what is there before following (0: none, only what comes);
  // the whole file when unset.
  std::optional<size_t> lines;
};

// Prints the file formatted to `out`. With follow it then prints lines as they are appended until
// `stop` is requested, following the path through rotation, truncation and absence. Returns 0,
// or 1 with a message on standard error when the file cannot be read (without follow) or `out`
// fails.
int RunLogViewer(const LogViewArgs& args, std::ostream& out, std::stop_token stop = {});

}  // namespace zel
