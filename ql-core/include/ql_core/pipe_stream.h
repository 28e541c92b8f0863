#pragma once
// The asio stream over a child's pipe: a descriptor stream on Linux, a handle stream over an
// overlapped named pipe on Windows. Either is made from UniqueFd::release().
#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace ql_core {

#ifdef _WIN32
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::posix::stream_descriptor;
#endif

}  // namespace ql_core
