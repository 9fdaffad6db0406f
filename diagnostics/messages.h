// The launcher's fixed message texts, shared with the packer where it reads
// payloads the same way.
#pragma once

extern const char kMessageNoPayload[];     // "Error, couldn't find attached data header."
extern const char kMessageDecode[];        // "Error, couldn't decode attached data."
extern const char kMessageNoMemory[];      // "Error, couldn't allocate memory."
extern const char kMessageSignalHandler[]; // "Error, failed to register signal handler."
extern const char kMessageUnpack[];        // "Error, couldn't unpack file to target path."
extern const char kMessageLaunch[];        // "Error, couldn't launch child"
extern const char kMessageCancelled[];     // "Error, unpacking cancelled."
extern const char kMessageChildStatus[];   // "Error, couldn't read the child's exit status"
