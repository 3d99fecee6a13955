// The archive's forms as a file an owner takes elsewhere: CSV for a
// spreadsheet, JSON or one JSON object per line for a program, each form
// the standard webhook's data.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "webhook/payload.h"

enum class ExportFormat { csv, json, ndjson };

// "csv", "json" or "ndjson"; none for anything else.
std::optional<ExportFormat> export_format(std::string_view name);

// The MIME type an export is served as.
std::string_view export_type(ExportFormat format);

// The form as a webhook's target saw it.
Submission submission_of_kept(const KeptForm& form);

// One cell as RFC 4180 quotes it; a value a spreadsheet would run as a
// formula ('=', '+', '-', '@', a tab or CR first) gets a "'" before it,
// as OWASP advises.
std::string csv_cell(std::string_view value);

// The selected forms, oldest first, written piece by piece; false, with
// why, when the archive cannot be read.
bool export_forms(ArchiveConnection* db, ExportFormat format, Selection selection,
                  const std::function<void(std::string_view)>& write, std::string& why);
