#pragma once

#include <QString>

namespace tessivane {

// Finds the application's resource folder: Resources/ beside the executable (the
// build tree), else <prefix>/share/tessivane when installed. TESSIVANE_RESOURCES
// names another folder.
namespace Resources {

QString directory();
QString path(const QString &relative);
QString helpersDirectory(); // Resources/Helpers: speech tools looked for first

} // namespace Resources
} // namespace tessivane
