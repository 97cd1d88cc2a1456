-- Runs vigil.lua against stand-ins for nvim-dap and nvim (lua5.4 check.lua DIR):
-- the adapter it registers and the configurations it adds.
local dir = arg[1] or '.'
local inputs = {}
vim = { fn = { input = function(prompt, default) inputs[#inputs + 1] = prompt; return '6001' end } }
local dap = { adapters = {}, configurations = {} }
local picked = {}
package.preload['dap'] = function() return dap end
package.preload['dap.utils'] = function()
  return { pick_process = function(opts) picked[#picked + 1] = opts; return 4321 end }
end
local vigil = dofile(dir .. '/vigil.lua')
vigil.setup({ python = '/opt/py27/bin/python2.7' })

local configs = dap.configurations.python
assert(#configs == 3, 'three configurations')
local launch, connect, process = configs[1], configs[2], configs[3]
assert(launch.type == 'vigil' and launch.request == 'launch' and launch.program == '${file}')
for _, key in ipairs({ 'args', 'cwd', 'env', 'stopOnEntry', 'python' }) do
  assert(launch[key] ~= nil, 'launch lacks ' .. key)
end
assert(launch.python == '/opt/py27/bin/python2.7')
local address = connect.connect()
assert(address.host == '127.0.0.1' and address.port == 6001 and #inputs == 1)
assert(process.request == 'attach' and process.processId() == 4321 and #picked == 1)

local started
dap.adapters.vigil(function(a) started = a end, launch)
assert(started.type == 'executable' and started.command == '/opt/py27/bin/python2.7')
assert(started.args[1] == '-m' and started.args[2] == 'vigil.dap')
dap.adapters.vigil(function(a) started = a end, { python = '/usr/bin/python2.7' })
assert(started.command == '/usr/bin/python2.7')
print('nvim-dap configuration: ok')
