#pragma once
// A FIFO where a file belongs, with no writer: a reader that waits for one would wait for
// ever. Should a reader be left waiting all the same (the fault a test looks for), a writer
// comes after a while and goes at once, again every second, so that the read ends with nothing
// and the test fails instead of hanging. POSIX only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ql_test {

class LonelyFifo {
 public:
  explicit LonelyFifo(std::filesystem::path path, std::chrono::seconds rescue_after = std::chrono::seconds(20))
      : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
    rescuer_ = std::thread([this, rescue_after] {
      std::unique_lock lock(mutex_);
      auto wait = rescue_after;
      while (!done_.wait_for(lock, wait, [&] { return ended_; })) {
        release();
        wait = std::chrono::seconds(1);
      }
    });
  }
  ~LonelyFifo() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    done_.notify_all();
    rescuer_.join();
    release();
  }
  LonelyFifo(const LonelyFifo&) = delete;
  LonelyFifo& operator=(const LonelyFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

 private:
  // Opening for writing without waiting succeeds only while a reader has it open.
  void release() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool ended_ = false;
  std::thread rescuer_;
};

}  // namespace ql_test
