// A child program for the collector's tests: each argument is one step.
//
//   out:TEXT     writes TEXT to standard output
//   err:TEXT     writes TEXT to standard error
//   big:N        writes N bytes ("0123456789" repeated) to standard output
//   env          writes every environment entry, one per line
//   fds          writes the numbers of its open descriptors, one per line
//   signals      writes "mask:N" (blocked signals) and "ignored:N"
//   cat          copies standard input to standard output
//   pidfile:PATH writes its process id to PATH
//   sleep:MS     sleeps
//   ignore       ignores SIGINT and SIGTERM from now on
//   exit:N       ends with status N
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto value = [&] { return step.substr(step.find(':') + 1); };
    if (step == "ignore") {
      std::signal(SIGINT, SIG_IGN);
      std::signal(SIGTERM, SIG_IGN);
    } else if (step.rfind("out:", 0) == 0) {
      std::cout << value() << std::flush;
    } else if (step.rfind("err:", 0) == 0) {
      std::cerr << value() << std::flush;
    } else if (step.rfind("big:", 0) == 0) {
      long n = std::atol(value().c_str());
      std::string block;
      while (block.size() < 65536) block += "0123456789";
      while (n > 0) {
        long k = n < static_cast<long>(block.size()) ? n : static_cast<long>(block.size());
        std::cout.write(block.data(), k);
        n -= k;
      }
      std::cout << std::flush;
    } else if (step == "env") {
      for (char** e = environ; *e; ++e) std::cout << *e << "\n";
      std::cout << std::flush;
    } else if (step == "fds") {
      DIR* d = opendir("/proc/self/fd");
      if (!d) return 3;
      int own = dirfd(d);
      while (dirent* ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
        std::cout << name << "\n";
      }
      closedir(d);
      std::cout << std::flush;
    } else if (step == "signals") {
      sigset_t mask;
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      int blocked = 0, ignored = 0;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) == 1) ++blocked;
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ++ignored;
      }
      std::cout << "mask:" << blocked << "\nignored:" << ignored << "\n" << std::flush;
    } else if (step == "cat") {
      std::cout << std::cin.rdbuf() << std::flush;
    } else if (step.rfind("pidfile:", 0) == 0) {
      std::string path = value();
      {
        std::ofstream f(path + ".tmp");
        f << getpid();
      }
      std::rename((path + ".tmp").c_str(), path.c_str());
    } else if (step.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value().c_str())));
    } else if (step.rfind("exit:", 0) == 0) {
      return std::atoi(value().c_str());
    }
  }
  return 0;
}
