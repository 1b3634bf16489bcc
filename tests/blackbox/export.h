// The case table written out for the carriers behind real web servers
// (tests/servers/carrier.py reads it): every row an HTTP client can make a
// server hand to the program, one JSON object a line. export.cpp says what
// a row holds there and which rows are left out.
#pragma once

#include <string>

namespace blackbox {

// Writes the carriable rows to `file` and prints how many rows were left out
// and why; returns the process's exit code.
int export_rows_to(const std::string& file);

// Leaves the export out of an ordinary run of the table.
void run_rows_without_export();

}  // namespace blackbox
