// Real servers on loopback for download tests: nginx, tinyproxy and a fault injector.
#include "support/net_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to spawned programs, so they inherit the test's environment, ScopedEnv changes included.
extern char** environ;

namespace nettest {
namespace {

using Clock = std::chrono::steady_clock;

// With FTW_DEPTH a folder's entries come before the folder, so std::remove finds it empty;
// failures are ignored and returning 0 keeps the walk going.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  return 0;
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes writing to a closed peer an error instead of a SIGPIPE; an error or a
    // zero count stops writing quietly.
    ssize_t count = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    done += static_cast<size_t>(count);
  }
}

// Reads until the blank line that ends the request head (or the peer goes).
void ReadRequestHead(int fd) {
  std::string head;
  char chunk[1024];
  // Ends at the blank line, at 64 KiB, or when the peer closes; the bytes read are discarded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t count = recv(fd, chunk, sizeof chunk, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    head.append(chunk, static_cast<size_t>(count));
  }
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp creates the folder with mode 0700; 0755 lets processes under other user ids enter it.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  chmod(path_.c_str(), 0755);
}

// Bottom-up removal; FTW_PHYS removes symbolic links rather than following them.
ScratchFolder::~ScratchFolder() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Setting the mode after the write applies it to new and existing files alike; write errors are
  // not reported.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool PathExists(const std::string& path) {
  struct stat info;
  // lstat, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* folder = opendir(path.c_str())) {
    while (dirent* entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Binds port 0 and reads back the kernel's choice; the port is released again, so another process
// may take it before the caller binds it.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool WaitForPort(int port, int deadlineMillis) {
  auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMillis);
  while (Clock::now() < deadline) {
    // A fresh socket per attempt; with the 20 ms pause the default 10000 ms allows about 500
    // attempts.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    poll(nullptr, 0, 20);  // a server being started: look again shortly
  }
  return false;
}

// stderr shares the truncated output file with stdout; posix_spawnp searches PATH for argv[0], and
// a failed spawn leaves pid_ at -1, so running() is false.
BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::string& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

// Gives the child 10 s after SIGTERM, polling every 20 ms, then sends SIGKILL and waits, so a
// stuck child is still reaped.
BackgroundProgram::~BackgroundProgram() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      return;
    }
    poll(nullptr, 0, 20);
  }
}

Nginx::Nginx(const std::string& root) {
  std::string prefix = scratch_.path();
  port_ = FreeLoopbackPort();
  std::ostringstream conf;
  // daemon off and master_process off keep nginx one foreground process, so SIGTERM to the spawned
  // pid stops it; all paths it writes point into the scratch folder.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << prefix << "/nginx.pid;\nerror_log " << prefix << "/error.log;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  access_log " << prefix << "/access.log;\n"
       << "  client_body_temp_path " << prefix << "/body;\n"
       << "  proxy_temp_path " << prefix << "/proxy;\n"
       << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
       << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
       << "  scgi_temp_path " << prefix << "/scgi;\n"
       << "  server { listen 127.0.0.1:" << port_ << "; root " << root << "; }\n"
       << "}\n";
  WriteFile(prefix + "/nginx.conf", conf.str());
  // Declared after scratch_, program_ is destroyed first, so nginx stops before its folder is
  // removed.
  program_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"nginx", "-c", prefix + "/nginx.conf", "-p", prefix},
      prefix + "/output.log");
  ready_ = program_->running() && WaitForPort(port_);
}

std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string Nginx::accessLog() const { return ReadFile(scratch_ / "access.log"); }

TinyProxy::TinyProxy() {
  port_ = FreeLoopbackPort();
  std::ostringstream conf;
  conf << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 16\n"
       << "LogLevel Info\nLogFile \"" << scratch_.path() << "/tinyproxy.log\"\n";
  WriteFile(scratch_ / "tinyproxy.conf", conf.str());
  // -d keeps tinyproxy in the foreground, so the spawned pid is the proxy itself.
  program_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", scratch_ / "tinyproxy.conf"},
      scratch_ / "output.log");
  ready_ = program_->running() && WaitForPort(port_);
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return ReadFile(scratch_ / "tinyproxy.log"); }

FaultServer::FaultServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = LoopbackAddress(0);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 16) != 0) {
    throw std::runtime_error("fault server cannot listen");
  }
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because AcceptLoop uses handler_, listenFd_ and port_.
  acceptor_ = std::thread(&FaultServer::AcceptLoop, this);
}

// stopping_ is set under lock_ so a handler in WaitForStop cannot miss the notify; shutdown makes
// accept fail and AcceptLoop return, and the descriptor is closed only after the join.
FaultServer::~FaultServer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  close(listenFd_);
  // Joined after lock_ is released, since a waking WaitForStop must retake lock_ before its
  // handler can finish.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

std::string FaultServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void FaultServer::WaitForStop() {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate covers a stop set before the wait starts and spurious wakeups.
  stopped_.wait_for(guard, std::chrono::seconds(120), [this] { return stopping_.load(); });
}

void FaultServer::AcceptLoop() {
  for (;;) {
    // Errors other than EINTR end the loop, which is how shutdown stops it; a connection accepted
    // once stopping_ is set gets no handler.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) {
      close(fd);
      return;
    }
    // Counted before its handler runs; each connection gets its own thread, kept under lock_ for
    // the destructor to join.
    ++connections_;
    std::lock_guard<std::mutex> guard(lock_);
    workers_.emplace_back([this, fd] {
      Connection connection{fd, this};
      ReadRequestHead(fd);
      handler_(connection);
      close(fd);
    });
  }
}

FaultServer::Handler FaultServer::Reply(std::string bytes) {
  // The worker closes the socket when the handler returns, so e.g. a head promising
  // Content-Length: 10 followed by 3 body bytes gives the client a cut-short body.
  return [bytes](Connection& connection) { WriteAll(connection.fd, bytes); };
}

FaultServer::Handler FaultServer::ReplyThenStall(std::string bytes) {
  // Parks in WaitForStop, so the client waits until the server is destroyed or 120 s pass.
  return [bytes](Connection& connection) {
    WriteAll(connection.fd, bytes);
    connection.server->WaitForStop();
  };
}

// hadValue_ tells unset from set-to-empty, so the destructor either restores the old value or
// removes the variable.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  hadValue_ = old != nullptr;
  if (hadValue_) oldValue_ = old;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) {
    setenv(name_.c_str(), oldValue_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace nettest
