/*
 * Gives an operator a readable name, custom or builtin.
 */
#include "tflite/model_graph.h"

namespace tflite {

std::string GraphOperator::display_name() const {
  return is_custom() ? custom_name : BuiltinOperatorName(builtin_code);
}

}  // namespace tflite
