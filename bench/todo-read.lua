-- wrk script: POST a JSON-RPC tools/call of todo_read to a stateless MCP endpoint.
-- The passphrase comes from the environment so it never lands in a file.
local token = os.getenv("MCP_TOKEN")
if token == nil or token == "" then
  error("todo-read.lua: set MCP_TOKEN")
end

wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"todo_read","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Authorization"] = "Bearer " .. token
wrk.headers["MCP-Protocol-Version"] = "2025-11-25"
