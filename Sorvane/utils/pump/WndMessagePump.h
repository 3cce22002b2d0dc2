#pragma once
// The agent's loopback websocket server for the sibling viewer. Each message,
// in both directions, is "<identity>#<command>#<data>##", the identity being
// the numeric id of the session's controller. The viewer reports pause,
// activity, its last input time and file-transfer requests; the agent sends
// it the control state and the window title.

#include "IOServicePool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wskit {
class WsConnection;
}

class WndMessagePump : public IOServiceBase {
public:
    enum eWebsocketNotice {
        eWebsocketNoticePause = 1,
        eWebsocketNoticeInputTime = 2,
        eWebsocketNoticeActive = 3,
        eWebsocketNoticeFileTransfer = 4,
        eWebsocketNoticeControlOn = 5,
        eWebsocketNoticeControlOff = 6,
        eWebsocketNoticeTitle = 7,
    };
    // Window messages posted to a controller, with handle kViewerHandle.
    static const unsigned kViewerHandle = 1000;
    static const unsigned kMsgViewerRegistered = 35777;
    static const unsigned kMsgViewerExit = 35778;
    // Identities known at once. Each record is small and fixed in size, so
    // this bounds the pump's table in bytes too; the registry holds at most
    // 256 sessions, so a real viewer stays far below it.
    static const size_t kMaxIdentities = 1024;

    // How the pump reaches the session controller with a given id: post a
    // window message (handle, message) or the viewer's file-transfer request
    // onto the controller's loop. Answers false when no controller has that
    // id. Called on the pump thread, never under the identity lock.
    enum ePumpPost { ePostWindowMessage, ePostFileTransferNotice };
    using ControllerPost = std::function<bool(int controllerId, ePumpPost kind, unsigned handle, unsigned message)>;
    // Whether the viewer window of an identity still exists. This platform
    // has no such window, so without a probe every window is valid; a test
    // installs one to play a window that went away. Called on any thread,
    // under no lock of the pump.
    using WindowProbe = std::function<bool(int identity, unsigned handle)>;

    // Milliseconds; see setClocks.
    using Clock = std::function<uint64_t()>;

    struct RemoteInfo {
        std::shared_ptr<wskit::WsConnection> conn;
        bool pause = false;
        bool active = true;
        uint64_t lastInput = 0;    // wall clock, as the viewer tells it
        uint64_t lastInputAt = 0;  // the same moment on the interval clock
    };

    // One message as the viewer sends it.
    struct Message {
        int identity = 0;
        int command = 0;
        std::string data;
    };
    // False when the text has fewer than five "#"-separated fields.
    static bool parseMessage(const std::string& text, Message& out);
    static std::string formatMessage(int identity, int command, const std::string& data);

    WndMessagePump();
    ~WndMessagePump() override;

    void setControllerPost(ControllerPost post);
    void setWindowProbe(WindowProbe probe);
    // The viewer tells its last input as a wall-clock time; the inactivity
    // check measures on a clock that never steps. Each input time is placed
    // on the interval clock when it arrives, by its age on the wall clock.
    // Empty clocks: util::getMonotonicMs and util::getCurrentMs.
    void setClocks(Clock interval, Clock wall);

    // Any thread: queue a message to the viewer of an identity.
    bool sendText(int identity, unsigned handle, const std::wstring& text);
    void sendControlEnable(int identity, unsigned handle, bool enable);

    bool isRecordPaused(int identity);
    bool isActive(int identity);
    // Wall-clock milliseconds (now for an unknown identity).
    uint64_t getLastInputTime(int identity);
    void setLastInputTime(int identity, uint64_t ms);
    // The last input on the interval clock (now for an unknown identity).
    uint64_t getLastInputAt(int identity);
    bool isWindowValid(int identity, unsigned handle);
    bool checkWindowState() { return true; }
    int getWindowHandle() const { return 0; }

    // The port the viewer is told to connect to ("-parentport"); 0 until the
    // first bind attempt.
    int getListenPort() const;
    bool isListening() const;

    // Runs on the pump thread (posted there when called elsewhere).
    void sendData(int identity, const std::string& text);

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};
