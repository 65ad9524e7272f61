// PacketCallback: a function that receives packets, the payload of the side
// packets through which a graph hands packets back to its owner (the graph
// object's callback nodes, the callback stages). The graph calls it on the
// worker thread that runs the node holding it.
#ifndef KIT_FRAMEWORK_PACKET_CALLBACK_H_
#define KIT_FRAMEWORK_PACKET_CALLBACK_H_

#include <functional>

#include "kit/framework/packet.h"

namespace kit {

using PacketCallback = std::function<void(const Packet&)>;

}  // namespace kit

#endif  // KIT_FRAMEWORK_PACKET_CALLBACK_H_
