// The three stand-ins of the sandbox: the management server, the CRM org and
// the chat webhook.
#pragma once

#include "sandbox/crm_org.hpp"
#include "sandbox/management_server.hpp"
#include "sandbox/webhook.hpp"
