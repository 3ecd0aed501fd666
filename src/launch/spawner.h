// Starts outside programs by path with an argument vector, with or without waiting.
#pragma once

#include <memory>
#include <string>
#include <vector>

// The list holds at most kSpawnerMaxArgs entries, the executable first.
constexpr int kSpawnerEntries = 500;
constexpr int kSpawnerMaxArgs = kSpawnerEntries - 1;

struct Spawner {
  std::vector<std::string> args;  // executable path, then its arguments, as given
};

std::unique_ptr<Spawner> createSpawner();
void setSpawnerExe(Spawner& spawner, const std::string& path);
void appendSpawnerArg(Spawner& spawner, const std::string& arg);
// 0 when the child started, -1 when it could not be started.
int runSpawner(Spawner& spawner);
// -1 when the start failed, the exit status when it ended normally, 0 otherwise.
int runSpawnerAndWait(Spawner& spawner);
void freeSpawner(std::unique_ptr<Spawner> spawner);
