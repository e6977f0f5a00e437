#pragma once
// The server's plug-in interface, in one place: the interface table, the
// World, Unit, Graph, Wire and SndBuf records and the argument iterator.
// Only framework/, buffers/SC* and plugins/ include it.
//
// The headers define function-like macros named after table members and
// common words (Print, RTAlloc, IN, OUT, ...). Code here calls the table
// members through the table pointer, so the macros are removed again: they
// would otherwise rewrite any later identifier of the same name.
#include <SC_Graph.h>
#include <SC_InterfaceTable.h>
#include <SC_Reply.h>
#include <SC_SndBuf.h>
#include <SC_Unit.h>
#include <SC_Wire.h>
#include <SC_World.h>
#include <sc_msg_iter.h>

#undef ACQUIRE_BUS_AUDIO
#undef ACQUIRE_BUS_AUDIO_SHARED
#undef ACQUIRE_BUS_CONTROL
#undef ACQUIRE_SNDBUF
#undef ACQUIRE_SNDBUF_SHARED
#undef BUFDUR
#undef BUFLENGTH
#undef BUFRATE
#undef BufAlloc
#undef CALCSLOPE
#undef ClearUnitIfMemFailed
#undef ClearUnitOnMemFailed
#undef ClearUnitOutputs
#undef DefineBufGen
#undef DefineDtorCantAliasUnit
#undef DefineDtorUnit
#undef DefinePlugInCmd
#undef DefineSimpleCantAliasUnit
#undef DefineSimpleUnit
#undef DefineUnit
#undef DefineUnitCmd
#undef DoAsynchronousCommand
#undef DoneAction
#undef FULLBUFLENGTH
#undef FULLRATE
#undef GET_BUF
#undef GET_BUF_SHARED
#undef GroupDeleteAll
#undef IN
#undef IN0
#undef INBUFLENGTH
#undef INRATE
#undef LOCK_SNDBUF
#undef LOCK_SNDBUF2
#undef LOCK_SNDBUF2_EXCLUSIVE_SHARED
#undef LOCK_SNDBUF2_SHARED
#undef LOCK_SNDBUF2_SHARED_EXCLUSIVE
#undef LOCK_SNDBUF_SHARED
#undef NRTAlloc
#undef NRTFree
#undef NRTLock
#undef NRTRealloc
#undef NRTUnlock
#undef NodeEnd
#undef NodeRun
#undef OUT
#undef OUT0
#undef Print
#undef RELEASE_BUS_AUDIO
#undef RELEASE_BUS_AUDIO_SHARED
#undef RELEASE_BUS_CONTROL
#undef RELEASE_SNDBUF
#undef RELEASE_SNDBUF_SHARED
#undef RTAlloc
#undef RTFree
#undef RTRealloc
#undef RanSeed
#undef SAMPLEDUR
#undef SAMPLERATE
#undef SC_GetGraph
#undef SC_GetNode
#undef SETCALC
#undef SIMPLE_GET_BUF
#undef SIMPLE_GET_BUF_EXCLUSIVE
#undef SIMPLE_GET_BUF_SHARED
#undef SendMsgFromRT
#undef SendMsgToRT
#undef SendNodeReply
#undef SendTrigger
#undef SndFileFormatInfoFromStrings
#undef scfft_create
#undef scfft_destroy
#undef scfft_dofft
#undef scfft_doifft

namespace veltra::client {

// The host's interface table. scsynth also hangs it on every World; supernova
// leaves World::ft null, so the table that `load` received stands in.
inline InterfaceTable* loadedHostTable = nullptr;
inline InterfaceTable* hostTable(const World* world) { return world->ft ? world->ft : loadedHostTable; }

} // namespace veltra::client
