#pragma once
// One live as CSV, made to open right in Excel and LibreOffice set up for Brazil: UTF-8 with a
// byte-order mark, ";" between cells, decimal commas, Portuguese headers, local date and time
// as 18/12/2026 21:37:45, one row per point and, in the last column, the events that fall in
// the point.

#include <string>

#include "record/live_record.h"

namespace pavenor {

std::string liveCsv(const LiveRecord& r);

}  // namespace pavenor
