#pragma once
// A stream over bytes in memory, so that a connection's reader can be driven without a socket
// (tests, fuzzing): reads give the bytes, a few at a time if asked for fewer, then the end of
// the stream; writes are kept. Every operation completes through its handler's executor, as a
// socket's would.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace ql_core {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `input` must outlive the stream.
  MemoryStream(executor_type ex, std::string_view input) : ex_(std::move(ex)), input_(input) {}

  executor_type get_executor() const { return ex_; }
  // What was written so far.
  const std::string& written() const { return written_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (boost::asio::buffer_size(into) != 0) {
            if (input_.empty()) {
              ec = boost::asio::error::eof;
            } else {
              n = boost::asio::buffer_copy(into, boost::asio::buffer(input_.data(), input_.size()));
              input_.remove_prefix(n);
            }
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          const std::size_t n = boost::asio::buffer_size(from);
          const std::size_t at = written_.size();
          written_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(written_.data() + at, n), from);
          complete(std::move(handler), boost::system::error_code{}, n);
        },
        token, buffers);
  }

 private:
  template <typename Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto ex = boost::asio::get_associated_executor(handler, ex_);
    boost::asio::post(ex, boost::asio::append(std::move(handler), ec, n));
  }

  executor_type ex_;
  std::string_view input_;
  std::string written_;
};

}  // namespace ql_core
