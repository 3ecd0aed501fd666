// Process-wide logger: time-stamped lines to standard output and the run's log file.
#pragma once

#include <cstdint>
#include <string>

// Each line is prefixed with "+%-8llu ", the milliseconds since the previous log call.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The message framed by two lines of 43 asterisks; flushes both standard streams.
void LogHighlighted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogStepStart(const char* stepName);
void LogStepEnd(const char* stepName);

// Opens logs/Wrapper-<local time>-<millis>.log in the master folder; a failure is silent.
void OpenLogFile(const std::string& masterFolder);
// Writes its closing line, then closes the file; later lines go to standard output only.
void CloseLogFile();
// The path of the open log file, or "" when none is open.
std::string CurrentLogFilePath();

// The column in front of every piece: "+", the milliseconds left-aligned in at least
// 8 characters (wider numbers widen it), one space.
std::string LogPrefix(uint64_t elapsedMillis);

uint64_t EpochMillis();
int MillisOfSecond();

// Flushes standard output, standard error and the log file under the logger's lock,
// so no line is cut in half. Used by the exit path.
void FlushLogs();

// Builds the file name part "Wrapper-YYYY-MM-DD-HH-MM-SS-mmm.log" for the given time.
std::string LogFileName(int64_t epochSeconds, int millis);
