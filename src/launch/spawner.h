// Starts outside programs by path with an argument vector, with or without waiting.
#pragma once

#include <memory>
#include <string>
#include <vector>

// The list holds at most kSpawnerMaxArgs entries, the executable first; the last of the
// kSpawnerEntries slots is the vector's closing null.
constexpr int kSpawnerEntries = 500;
constexpr int kSpawnerMaxArgs = kSpawnerEntries - 1;

struct Spawner {
  std::vector<std::string> args;  // executable path, then its arguments, as given
};

std::unique_ptr<Spawner> createSpawner();
// Must be the first call after createSpawner: the path becomes entry 0.
void setSpawnerExe(Spawner& spawner, const std::string& path);
// Drops the argument with a warning once kSpawnerMaxArgs entries are filled.
void appendSpawnerArg(Spawner& spawner, const std::string& arg);
// 0 when the child started, -1 when it could not be started.
int runSpawner(Spawner& spawner);
// -1 when the start failed, the exit status when it ended normally, 0 otherwise
// (a child killed by a signal; the log tells it apart).
int runSpawnerAndWait(Spawner& spawner);
void freeSpawner(std::unique_ptr<Spawner> spawner);
