/*
 * Hands a role's id, parameter key and value to the shared settings base.
 */
#include "models/role_params.h"

namespace trel::models {

RoleParamsModel::RoleParamsModel(std::optional<std::int64_t> role_id, std::string key, std::optional<std::string> value)
    : OwnedSettingsModel(role_id, std::move(key), std::move(value)) {}

}  // namespace trel::models
