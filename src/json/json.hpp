#pragma once
// The JSON layer: record field lists, typed decoding, writing.
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
