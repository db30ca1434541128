// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast, built once here
// because the library is configured for separate compilation.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
