#pragma once
// A few helper threads that run one piece of work beside the calling thread and are done when it
// is: the encoder's tiles are independent, so a large frame is shared out between them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrik_codec::detail {

class TilePool {
 public:
  // Starts up to `helpers` threads; fewer when the system will not give them (the work then has
  // fewer hands, never a different result).
  explicit TilePool(std::size_t helpers);
  ~TilePool();
  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;

  std::size_t helpers() const { return threads_.size(); }

  // Calls work(0) on the calling thread and work(1) .. work(helpers) on the helpers, and returns
  // when every call has returned. The first exception any of them threw is thrown again here.
  void run(const std::function<void(std::size_t lane)>& work);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable start, finished;
    std::uint64_t round = 0;  // bumped once per run; helpers wait for it to move
    bool stopping = false;
    const std::function<void(std::size_t)>* work = nullptr;
    std::size_t busy = 0;  // helpers still inside this round's work
    std::exception_ptr failure;
  };
  static void helper(const std::shared_ptr<Shared>& shared, std::size_t lane);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::thread> threads_;
};

}  // namespace tavrik_codec::detail
