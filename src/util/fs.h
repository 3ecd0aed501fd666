// File-system helpers shared by the extractor, the unarchiver, the runtime and launch code.
#pragma once

#include <string>
#include <string_view>

// Size of the block CopyFile and CopyFolder move at a time.
constexpr size_t kCopyBlockSize = 50000;

// Appends "/" when the path does not already end with one, then the name.
void AppendPathPart(std::string& path, std::string_view name);
// base joined with each part by AppendPathPart.
std::string JoinPath(std::string_view base, std::string_view part1);
std::string JoinPath(std::string_view base, std::string_view part1, std::string_view part2);
std::string JoinPath(std::string_view base, std::string_view part1, std::string_view part2,
                     std::string_view part3);
std::string JoinPath(std::string_view base, std::string_view part1, std::string_view part2,
                     std::string_view part3, std::string_view part4);
std::string JoinPath(std::string_view base, std::string_view part1, std::string_view part2,
                     std::string_view part3, std::string_view part4, std::string_view part5);
// The name itself when absolute, else the working folder joined with it.
std::string AbsolutePath(std::string_view name);
bool StartsWith(std::string_view prefix, std::string_view text);
int LastIndexOf(std::string_view text, char c);

// True when the path can be opened for reading (a folder counts); logs the result.
bool FileExists(const std::string& path);
// 0 when the folder exists afterwards, -1 when it could not be created. New folders get
// mode 0755 exactly, whatever the umask. One level only.
int EnsureFolder(const std::string& path);
// Mode 0755 on the path and everything beneath it, without following links beneath it.
// 0 on success, non-zero when any entry could not be changed or read.
int SetTreeMode755(const std::string& path);
int SetMode755(const std::string& path);
// Copies one file's bytes; the copy gets the default mode of a new file. 0 on success,
// 1 when a file could not be opened, read or completely written.
int CopyFile(const std::string& source, const std::string& destination);
// Copies the tree below source into target, which must exist. Links are followed; a link
// leading back to a folder being copied is skipped. 0 on success, non-zero on failure
// (including a failed write).
int CopyFolder(const std::string& source, const std::string& target);
// Deletes the folder and its content; never follows symbolic links, the path itself
// included. 1 when the path cannot be opened as a folder, else 0. Entries named "." plus
// one character are kept, and with them the folders that hold them.
int DeleteFolder(const std::string& path);
// Moves a folder into place, replacing what is there, with retries and a copy fallback.
void Rename(const std::string& from, const std::string& to);
void LogWorkingDir();
