/*
 * Writes kept forms as CSV, a JSON array or one JSON object per line, handing the text to the
 * caller's write function in pieces. export_forms fixes the order of the selection and reads it
 * through each_kept_form. The JSON kinds go out form by form as they are read, each rebuilt as a
 * Submission and turned into text by submission_data. CSV needs two passes, because its header
 * names the fields of all the selected forms: they are collected in memory first, then field_names
 * sets the columns that the header and the rows share.
 */
#include "archive/export.h"

#include <algorithm>
#include <iterator>

namespace {

// The columns every form has, before its fields.
constexpr std::string_view FIXED_COLUMNS[] = {"id", "received", "to", "from", "subject"};

// The first byte alone decides, so a plain "-5" or "+49 30" is marked too, while "a=1" is not.
bool runs_as_formula(std::string_view value) {
    return !value.empty() &&
           std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

// The field names in the order they first appear.
std::vector<std::string> field_names(const std::vector<KeptForm>& forms) {
    // Names are compared byte for byte: "Email" and "email" become two columns.
    std::vector<std::string> names;
    for (const KeptForm& form : forms)
        for (const auto& field : form.fields)
            if (std::find(names.begin(), names.end(), field.first) == names.end())
                names.push_back(field.first);
    return names;
}

// A field given more than once (check boxes) is one cell, a value a line.
std::string field_cell(const KeptForm& form, std::string_view name) {
    std::string cell;
    // A flag rather than cell.empty() decides on the line feed, so an empty first value keeps its
    // line: "" and "b" give "\nb".
    bool first = true;
    for (const auto& [field, value] : form.fields) {
        if (field != name) continue;
        if (!first) cell.push_back('\n');
        cell += value;
        first = false;
    }
    return cell;
}

std::string files_cell(const KeptForm& form) {
    std::string cell;
    for (const KeptFile& file : form.files) {
        if (!cell.empty()) cell.append("\n");
        cell += file.filename;
    }
    return cell;
}

void write_csv_line(const std::vector<std::string>& cells,
                    const std::function<void(std::string_view)>& write) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) line.push_back(',');
        line += csv_cell(cells[i]);
    }
    line.append("\r\n");
    write(line);
}

void write_csv(const std::vector<KeptForm>& forms,
               const std::function<void(std::string_view)>& write) {
    // The header and the rows both walk this one list; in a different order, values would stand
    // under the wrong heading. A form without one of the fields gets an empty cell there, so the
    // rows stay equally long.
    const std::vector<std::string> names = field_names(forms);
    std::vector<std::string> header(std::begin(FIXED_COLUMNS), std::end(FIXED_COLUMNS));
    header.insert(header.end(), names.begin(), names.end());
    header.emplace_back("files");
    write_csv_line(header, write);
    for (const KeptForm& form : forms) {
        std::vector<std::string> cells{form.id, rfc3339(form.received), form.to, form.from,
                                       form.subject};
        std::transform(names.begin(), names.end(), std::back_inserter(cells),
                       [&form](const std::string& name) { return field_cell(form, name); });
        cells.push_back(files_cell(form));
        write_csv_line(cells, write);
    }
}

}  // namespace

std::optional<ExportFormat> export_format(std::string_view name) {
    if (name == "csv") return ExportFormat::csv;
    if (name == "json") return ExportFormat::json;
    if (name == "ndjson") return ExportFormat::ndjson;
    return std::nullopt;
}

std::string_view export_type(ExportFormat format) {
    switch (format) {
        case ExportFormat::csv:
            return "text/csv; charset=utf-8; header=present";
        case ExportFormat::json:
            return "application/json";
        case ExportFormat::ndjson:
            break;
    }
    return "application/x-ndjson";
}

// The files go along as name, type, size and hash, without their bytes. The client address, the
// settings file and the deliveries are left out.
Submission submission_of_kept(const KeptForm& form) {
    Submission submission;
    submission.id = form.id;
    submission.to = form.to;
    submission.from = form.from;
    submission.subject = form.subject;
    submission.fields = form.fields;
    for (const KeptFile& file : form.files)
        submission.files.push_back({file.field, file.filename, file.type, file.size, file.sha256});
    submission.accepted = form.received;
    return submission;
}

// The value =1+1 "x" becomes "'=1+1 ""x""": the mark goes inside the opening quote, and each inner
// quote is doubled.
std::string csv_cell(std::string_view value) {
    std::string cell = "\"";
    if (runs_as_formula(value)) cell.push_back('\'');
    for (const char c : value) {
        if (c == '"') cell.push_back('"');
        cell.push_back(c);
    }
    cell.push_back('"');
    return cell;
}

bool export_forms(ArchiveConnection* db, ExportFormat format, Selection selection,
                  const std::function<void(std::string_view)>& write, std::string& why) {
    // The selection is a copy, so the caller's own stays as it was. File contents are not asked
    // for, since none of the formats writes them.
    selection.newest_first = false;
    selection.contents = false;
    if (format == ExportFormat::csv) {
        // The header names every field: all forms are read first.
        std::vector<KeptForm> forms;
        if (!each_kept_form(
                db, selection, [&forms](const KeptForm& form) { forms.push_back(form); }, why))
            return false;
        write_csv(forms, write);
        return true;
    }
    const bool lines = format == ExportFormat::ndjson;
    bool first = true;
    // The brackets are written whatever the reading brings: no forms give "[]", and a failure
    // part-way still closes the array. The return value, not the text, tells whether the export is
    // whole.
    if (!lines) write("[");
    const bool read = each_kept_form(
        db, selection,
        [&](const KeptForm& form) {
            // Two forms A and B come out as "[A,B]" in JSON, the comma going before each object
            // but the first, and as "A\nB\n" in NDJSON.
            std::string object = lines || first ? "" : ",";
            object += submission_data(submission_of_kept(form));
            if (lines) object.push_back('\n');
            write(object);
            first = false;
        },
        why);
    if (!lines) write("]\n");
    return read;
}
