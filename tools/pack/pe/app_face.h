// The application's face on the launcher: its icon, version information,
// execution level and the folder name the default template gives it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/pe/pe_reader.h"

// Ends the run when the file is not a usable .ico file.
void check_icon_file(const std::filesystem::path& icon_file);

// The execution level a program's manifest asks for ("requireAdministrator",
// "highestAvailable", "asInvoker"), or empty for none.
std::string requested_level(const std::vector<Resource>& program_resources);

// Ends the run at the first --version-info setting that is not usable.
void check_version_settings(const std::vector<std::string>& settings);

// Puts the application's face on the launcher's resources: icons from
// icon_file or main_program, main_program's version information with
// version_settings (--version-info KEY=VALUE, tools/pack/pe/version_info.h)
// applied, and its execution level. Damaged or absent resources in main_program leave the
// launcher's own, with a note naming it main_label; a malformed icon_file
// ends the run.
void apply_application_face(std::vector<Resource>* resources, const std::filesystem::path& main_program,
                            const std::string& main_label, const std::filesystem::path& icon_file,
                            const std::vector<std::string>& version_settings,
                            std::vector<Resource>* program_resources);

// The application's name: its folder in the default template, and what
// its folders' records carry (which folders are its other versions). From
// the main program's resources: "<CompanyName>\<ProductName>" of its
// version information, or the product name alone, each made safe for a
// path; when the output's name (output_stem) and the main program's name
// (main_stem) or the product do not begin one with the other, and the build
// did not name the product (product_given: --version-info ProductName), it
// is an application built on that program, and its own name follows
// ("Node.js\Node.js\tsc"). Without a product: the output's name made safe,
// else "application".
std::u16string application_folder_name(const std::vector<Resource>& program_resources,
                                       const std::u16string& output_stem, const std::u16string& main_stem,
                                       bool product_given);

// --app-name NAME: folder names separated by "\" (or "/"), each usable on
// Windows as it stands; anything else ends the run.
std::u16string checked_application_name(const std::string& given);

