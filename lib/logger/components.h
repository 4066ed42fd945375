// The component loggers a program has, known before main.
//
// Each package defines its logger with DZ_PACKAGE_LOGGER instead of
// DZ_COMPONENT_LOGGER: the same logger, whose name is also recorded while
// the program starts, before any logger is created (they are created on
// first use). ResetLogPathAndLogLevel uses the record to warn once about a
// levels-file entry that names no component of the program, such as a
// misspelt "lib_websockets=5", which would otherwise do nothing silently.
//
// Thread safety: DeclareComponent and IsDeclared may be called from any
// thread, also before main.

#ifndef DZ_LOGGER_COMPONENTS_H_
#define DZ_LOGGER_COMPONENTS_H_

#include <string>
#include <string_view>

#include "lib/logger/logger.h"

namespace dz::logger {

// Records `component` as one of the program's loggers; returns true.
bool DeclareComponent(std::string_view component);
bool IsDeclared(std::string_view component);
// The recorded names, sorted, joined with ", ".
std::string DeclaredComponents();

}  // namespace dz::logger

#define DZ_PACKAGE_LOGGER(fn, component)                                                        \
  [[maybe_unused]] static const bool fn##_declared = ::dz::logger::DeclareComponent(component); \
  DZ_COMPONENT_LOGGER(fn, component)

#endif  // DZ_LOGGER_COMPONENTS_H_
