// Refusal texts that more than one route shows.
#pragma once

// Answered with 403 by rejectClosed and rejectClosedLocked whenever the pool is closed, for any
// actor and path.
inline constexpr const char* kClosedMessage =
    "共享已被组长关闭，暂时不能读写；各人本机数据不受影响";
inline constexpr const char* kJoinClosedMessage = "共享已被组长关闭，暂时不能加入";
inline constexpr const char* kWrongJoinPassword = "入网口令不对，请向组长确认校内口令";
inline constexpr const char* kWrongAdminPassword = "管理口令不对";
inline constexpr const char* kKickedJoin = "你已被组长移出本共享池，如需重新加入请联系组长";
inline constexpr const char* kOtherSchoolAdmin = "统一账号属于其他学校，不能登录本校共享池管理";
