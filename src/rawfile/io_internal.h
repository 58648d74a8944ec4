// Helpers shared by the open layer and the item operations.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "rawfile/rawfile.h"
#include "text/text.h"

// True when characters 4 to 8 of the name are "00000".
bool runid_00000(std::string_view name);
// True when a file is open and `name` is it (trailing blanks ignored).
bool is_open_file(std::string_view name);
// The item code without trailing blanks equals `code`.
bool item_is(std::string_view item, std::string_view code);
// The two-digit number in characters 3 and 4 of an item such as "SE01" or
// "UT12" (blanks count as nothing); -1 when they are not digits or blanks.
std::int32_t item_number(std::string_view item);
// "Access requested to <name> when <open file> open", cut to 256 characters.
std::string access_message(std::string_view name);
// "Error in reading data from file <name>", cut to 256 characters.
std::string read_error_message(std::string_view name);
// The end of an item operation: a failed read not yet reported is reported
// (raw_error::not_delivered), and length_out is the item's length.
void finish_item(std::string_view routine, std::string_view name, bool failed,
                 std::int64_t length, std::int32_t& length_out, std::int32_t& errcode);

// Section addresses of the open file (word numbers, 0 when absent).
std::int64_t run_addr();
std::int64_t inst_addr();
std::int64_t se_addr();
std::int64_t dae_addr();
std::int64_t tcb_addr();
std::int64_t user_addr();   // 0 when VER1 = 1
std::int64_t data_addr();
std::int64_t notes_addr();
std::int64_t end_addr();

// One getsect read of `count` integer words at word `addr`, converted.
bool read_ints(std::int64_t addr, std::int64_t count, std::int32_t* out);
// One getsect read of `count` words at `addr`, unconverted (reals, text).
bool read_raw(std::int64_t addr, std::int64_t count, void* out);
// One converted integer word at `addr`.
bool read_int(std::int64_t addr, std::int32_t& out);
