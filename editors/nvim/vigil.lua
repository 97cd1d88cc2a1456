-- vigil for nvim-dap: Python 2.7 debugging through `python2.7 -m vigil.dap`.
--
-- Copy this file to ~/.config/nvim/lua/vigil.lua, then in init.lua:
--   require('vigil').setup()                        -- or setup({ python = '/path/to/python2.7' })
-- and start a session with :lua require('dap').continue() on a Python file.
local M = {}

M.python = 'python2.7'

-- The adapter is started by the interpreter a configuration names, else M.python.
local function adapter(callback, config)
  callback({
    type = 'executable',
    command = config.python or M.python,
    args = { '-m', 'vigil.dap' },
  })
end

local function ask_port()
  local text = vim.fn.input('vigil: port of the listening program: ', '5678')
  return { host = '127.0.0.1', port = tonumber(text) }
end

function M.configurations()
  return {
    {
      type = 'vigil',
      request = 'launch',
      name = 'vigil: launch this file',
      program = '${file}',
      args = {},
      cwd = '${workspaceFolder}',
      env = {},
      stopOnEntry = false,
      python = M.python,
    },
    {
      type = 'vigil',
      request = 'attach',
      name = 'vigil: attach to a listening program',
      connect = ask_port,
    },
    {
      type = 'vigil',
      request = 'attach',
      name = 'vigil: attach to a process',
      processId = function()
        return require('dap.utils').pick_process({ filter = 'python2' })
      end,
    },
  }
end

function M.setup(opts)
  opts = opts or {}
  if opts.python then
    M.python = opts.python
  end
  local dap = require('dap')
  dap.adapters.vigil = adapter
  dap.configurations.python = dap.configurations.python or {}
  for _, config in ipairs(M.configurations()) do
    table.insert(dap.configurations.python, config)
  end
  return M
end

return M
