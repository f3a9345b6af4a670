// The compiled parts of Asio and Beast, once for every target that links
// quorrin_asio (which defines the *_SEPARATE_COMPILATION macros for them).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
