// Install locations: shared and master folders, component and temporary folder names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

bool IsPermAll(const std::string& installType);
// "/opt" or <home of the real user>/.Vantorel (created).
std::string ResolveSharedDir(const std::string& installType);
std::optional<std::string> PickFolder(const std::string& folder, const std::string& componentName);
bool FolderNameMatches(const std::string& entryName, const std::string& componentName);
int64_t FolderVersion(const std::string& entryName);
std::string ComponentFolderName(const std::string& masterFolder, const std::string& name,
                                const std::string& version);
std::string TempFolderName(const std::string& masterFolder);
// Entries a listing of the folder returns, "." and ".." included; 0 when unreadable.
long long CountFolderEntries(const std::string& folder);
void RepairOrReinstall(const std::string& masterFolder, bool reinstall);
void CreateUnrestrictedFolder(const std::string& folder);
void CreateStandardSubfolders(const std::string& masterFolder);
// Creates a fresh temporary folder exclusively (never shared with another process) and
// returns its path; none when it cannot be created.
std::optional<std::string> CreateTempFolder(const std::string& masterFolder);

// An exclusive lock on the master folder, held while a run decides and installs; a
// second run waits here. -1 when the folder cannot be locked (the run goes on).
int LockMasterFolder(const std::string& masterFolder);
void UnlockMasterFolder(int lockFd);
// Flushes the file system that holds the folder, so its files are on disk before the
// folder is renamed to its final name.
void MakeFolderDurable(const std::string& folder);
