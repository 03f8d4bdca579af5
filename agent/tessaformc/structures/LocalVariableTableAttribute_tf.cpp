#include "tessaformc/structures/LocalVariableTableAttribute_tf.h"

#include "tessaformc/structures/PrintMessage_tf.h"

namespace tessaform {

void LocalVariableTableAttribute::debugPrint(const char* prefix) {
    printDebugMessage("%s LocalVariableTable attribute with %d entries", prefix, int(_entries.size()));
}

void LocalVariableTypeTableAttribute::debugPrint(const char* prefix) {
    printDebugMessage("%s LocalVariableTypeTable attribute with %d entries", prefix, int(_entries.size()));
}

}  // namespace tessaform
