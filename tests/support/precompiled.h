// The headers that nearly every test source includes and that cost the most
// to parse (GoogleTest, fmt, nlohmann's JSON, the standard library's larger
// parts), compiled once for all the test targets instead of once per source.
// Only outside headers: a change of the project's own rebuilds no more than
// it did.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
