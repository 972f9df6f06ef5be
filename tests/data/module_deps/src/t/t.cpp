/*
 * Calls into s and sys, and includes further headers unused.
 */
#include "src/s/s.h"
#include "libs/sys/sys.h"

#include <sodium.h>
#include <curl/curl.h>
#include <boost/asio/post.hpp>
#include <unistd.h>

int t() { return s() + (load() != nullptr); }
