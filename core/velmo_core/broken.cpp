/*
 * Throws the exception by which a failed expect stops the task.
 */
#include "velmo_core/broken.hpp"

namespace velmo_core {

void broken(const std::string& statement) {
  throw Broken(statement);
}

}  // namespace velmo_core
