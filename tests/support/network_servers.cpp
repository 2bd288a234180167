// SPDX-License-Identifier: MIT
#include "support/network_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vtest {
namespace {

// Whether something listens on 127.0.0.1:port, tried until timeout.
bool Listening(int port, Ms timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);  // a probe: its end tells the server nothing but a short connection
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether something listens on the UNIX stream socket at path, tried until
// timeout.
bool ListeningUnix(const std::string& path, Ms timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Only whether the socket is there and bound: a probe connection would
    // be the one client the listener serves.
    struct stat st {};
    const bool ok = stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    close(fd);  // never connected
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ser2net serving device on 127.0.0.1:port behind the accepter given.
bool StartSer2netAs(const std::string& accepter, const std::string& dir, const std::string& device, int port,
                    ServerProcess* server, bool kickOldUser = true) {
  const std::string config = dir + "/ser2net.yaml";
  WriteFile(config, "%YAML 1.1\n---\nconnection: &line\n  accepter: " + accepter + "127.0.0.1," +
                        std::to_string(port) +
                        "\n  enable: on\n  options:\n    kickolduser: " + (kickOldUser ? "true" : "false") +
                        "\n  connector: serialdev," + device +
                        ",9600n81,local\n");
  const int log = open((dir + "/ser2net.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ChildLaunch launch;
  launch.argv = {kSer2netPath, "-n", "-u", "-c", config, "-P", dir + "/ser2net.pid"};
  launch.out = log;
  launch.err = log;
  server->pid = SpawnChild(launch);
  if (log >= 0) close(log);  // the child has its own copy
  return server->pid > 0 && Listening(port, kLongWait);
}

}  // namespace

int ListenOnLoopback(int* port, int receiveBuffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before listening, so that every connection it takes has it.
  if (receiveBuffer > 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);  // never connected: closes without fail
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Port 0 in the address lets the kernel choose a free port, which getsockname() then reads back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);  // never connected: closes without fail
  return port;
}

void ServerProcess::Stop() {
  // kill() with 0 or -1 would signal the process group or every process it may reach, not one
  // child.
  if (pid <= 0) return;
  kill(pid, SIGTERM);              // it may have ended already; WaitChild reaps it either way
  (void)WaitChild(pid, Ms(5000));  // kills it when it does not end in time
  pid = -1;
}

bool StartSer2netRfc2217(const std::string& dir, const std::string& device, int port, ServerProcess* server,
                         bool kickOldUser, const std::string& protocol) {
  const std::string accepter = protocol.empty() ? "" : protocol + ",";
  return StartSer2netAs(accepter + "tcp(nodelay=true),", dir, device, port, server, kickOldUser);
}

bool StartSer2netRaw(const std::string& dir, const std::string& device, int port, ServerProcess* server) {
  return StartSer2netAs("tcp(nodelay=true),", dir, device, port, server);
}

bool StartUnixConsole(const std::string& socketPath, const std::string& device, ServerProcess* server) {
  (void)unlink(socketPath.c_str());  // one left by an earlier server: not the new one's
  ChildLaunch launch;
  launch.argv = {kSocatPath, "UNIX-LISTEN:" + socketPath + ",unlink-early", "FILE:" + device + ",raw,echo=0"};
  server->pid = SpawnChild(launch);
  return server->pid > 0 && ListeningUnix(socketPath, kLongWait);
}

bool StartSer2netOnFreePort(const std::string& dir, const std::string& device, int* port, ServerProcess* server,
                            bool kickOldUser, const std::string& protocol) {
  *port = FreeLoopbackPort();
  return *port != 0 && StartSer2netRfc2217(dir, device, *port, server, kickOldUser, protocol);
}

bool StartFakeUartServer(const std::string& dir, const std::string& device, const std::string& logPath, int* port,
                         ServerProcess* server) {
  const std::string portFile = dir + "/fake-uart.port";
  // A file left behind would be taken at once for the new server's port.
  unlink(portFile.c_str());  // from an earlier run of the server, if any
  ChildLaunch launch;
  launch.argv = {kSystemPython, std::string(VELTRAX_SOURCE_DIR) + "/tests/support/rfc2217_fake_uart.py",
                 "--device",    device,
                 "--log",       logPath,
                 "--port-file", portFile,
                 "--port",      std::to_string(*port)};
  server->pid = SpawnChild(launch);
  if (server->pid <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (std::chrono::steady_clock::now() < until) {
    // The port the server wrote replaces the requested one in *port.
    const std::string text = ReadFile(portFile);
    if (!text.empty()) {
      *port = std::stoi(text);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool HavePyserial() {
  ChildLaunch launch;
  launch.argv = {kSystemPython, "-c", "import serial.rfc2217"};
  const pid_t pid = SpawnChild(launch);
  if (pid <= 0) return false;
  const auto end = WaitChild(pid, kLongWait);
  // A missing interpreter ends the child with code 127, so it gives false just as a failed import
  // does.
  return end && end->exited && end->code == 0;
}

std::string LoopbackUrl(int port) { return "rfc2217://127.0.0.1:" + std::to_string(port); }

}  // namespace vtest
