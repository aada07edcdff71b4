// How one record of a book is written as the live file's text (compact, members in byte
// order); the texts of whole books and the stores' saves use them.
#pragma once
#include <string>

#include "points/books.hpp"

namespace tessoray::points {

void put_viewer(std::string& out, const std::string& key, const Viewer& v);
void put_account(std::string& out, const std::string& key, const Account& a);
void put_rules(std::string& out, const Rules& r);

}  // namespace tessoray::points
