// velm_provisioner_radio_interface.hpp - the contract every low-power radio plugin implements.
//
// The command-line program holds one concrete radio object and calls it only through this class.
// Events come back through a Callback on the radio stack's own thread; set the callback before
// Init, because a plugin may hand the stack the address of its stored callback during Init, and
// do not replace it while events can arrive (the contract takes no lock).
#pragma once

#include <functional>

#include "velm_provisioner_radio_structs.hpp"
#include "velm_status.h"

namespace Velmora {
namespace DARAdedirorereVeva {

// (event code of VELM_RADIO_EVETNS, payload owned by the caller and valid only during the call).
// An empty Callback means that nobody listens.
using Callback = std::function<void(int, void*)>;

class VelmLPWProvisionerRadioInterface {
  public:
    VelmLPWProvisionerRadioInterface() = default;
    VelmLPWProvisionerRadioInterface(const VelmLPWProvisionerRadioInterface&) = default;
    virtual ~VelmLPWProvisionerRadioInterface() {}

    // Brings the radio stack up and subscribes to its events; status READY or ERROR.
    virtual norv_statusCode_t Init() = 0;
    // Pending list of devices that may join with a key; nothing reaches the radio until the
    // network mode is set.
    virtual norv_statusCode_t AddAuthMaterial(VelmAuthMaterial_t authMaterial) = 0;
    virtual norv_statusCode_t RemoveAuthMaterial(VelmAuthMaterial_t authMaterial) = 0;
    virtual norv_statusCode_t RemoveAllAuthMaterials() = 0;
    // Opens the network for zero touch (hands over the pending list) or legacy join, or closes
    // it; an unhandled mode gives NORV_STATUS_NOT_SUPPORTED.
    virtual norv_statusCode_t SetNetworkMode(VELM_NETWORK_MODE mode) = 0;
    virtual void SetCallback(Callback callback) = 0;
    virtual Callback GetCallback() = 0;
    // Asks the node with this network id to leave the network.
    virtual norv_statusCode_t RemoveNode(int nodeId) = 0;
    // Clears the radio's network and forms a new one.
    virtual norv_statusCode_t ResetNetwork() = 0;
    virtual void SetStatus(VELM_PLUGIN_STATUS status) = 0;
    // Asks the radio for its state, stores it as the plugin status and returns it.
    virtual VELM_PLUGIN_STATUS GetStatus() = 0;
};

}  // namespace DARAdedirorereVeva
}  // namespace Velmora
