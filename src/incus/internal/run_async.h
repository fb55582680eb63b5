// Runs one asynchronous Asio operation to its end on a private io_context, so that time limits
// (which Beast applies to asynchronous operations only) can guard what is otherwise blocking code.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

// The io_context of the calling thread, on which its steps run.
inline boost::asio::io_context& ThreadContext() {
  thread_local boost::asio::io_context ioc;
  return ioc;
}

template <class Start>
boost::system::error_code RunAsync(boost::asio::io_context& ioc, Start&& start) {
  boost::system::error_code result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}
