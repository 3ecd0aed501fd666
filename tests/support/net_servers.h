// Real servers on loopback for download tests: nginx, tinyproxy and a fault injector.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// A fresh folder below /tmp, removed with everything in it when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "vt-net-");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> ListFolder(const std::string& path);

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreeLoopbackPort();
// True once something accepts connections on the port, false after the deadline.
bool WaitForPort(int port, int deadlineMillis = 10000);

// A program started in the background with its output in a file; stopped (SIGTERM,
// then waited for) when the object goes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::string& outputPath);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// nginx serving `root` on 127.0.0.1; everything it writes stays in its own scratch folder.
class Nginx {
 public:
  explicit Nginx(const std::string& root);
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::string accessLog() const;

 private:
  ScratchFolder scratch_;
  int port_ = 0;
  std::unique_ptr<BackgroundProgram> program_;
  bool ready_ = false;
};

// tinyproxy on 127.0.0.1, allowing loopback clients only.
class TinyProxy {
 public:
  TinyProxy();
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const;
  std::string log() const;

 private:
  ScratchFolder scratch_;
  int port_ = 0;
  std::unique_ptr<BackgroundProgram> program_;
  bool ready_ = false;
};

// An HTTP server that does on purpose what real servers do not: each connection's
// request head is read, then the handler writes whatever it likes to the socket.
class FaultServer {
 public:
  struct Connection {
    int fd;                // the accepted socket; closed after the handler returns
    FaultServer* server;   // for WaitForStop
  };
  using Handler = std::function<void(Connection&)>;

  explicit FaultServer(Handler handler);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int connections() const { return connections_.load(); }
  // Blocks a handler until the server shuts down (or a generous deadline passes).
  void WaitForStop();

  // Handlers for the usual faults.
  static Handler Reply(std::string bytes);
  // Sends the bytes, then holds the connection open without sending more.
  static Handler ReplyThenStall(std::string bytes);

 private:
  void AcceptLoop();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable stopped_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // guarded by lock_
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};

}  // namespace nettest
