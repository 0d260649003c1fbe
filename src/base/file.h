// Whole-file reads: ReadFile lives with the other file operations.
#pragma once

#include "base/files.h"
