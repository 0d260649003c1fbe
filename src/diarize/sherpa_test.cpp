#include "diarize/sherpa.h"

#include <gtest/gtest.h>

TEST(Placeholder, Builds) {}
