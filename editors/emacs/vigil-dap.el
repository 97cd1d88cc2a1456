;;; vigil-dap.el --- dap-mode support for vigil, the Python 2.7 debugger  -*- lexical-binding: t; -*-

;;; Commentary:
;; Debug Python 2.7 programs with vigil from Emacs through dap-mode.  The adapter is
;; `python2.7 -m vigil.dap' (vigil installed with `python2.7 -m pip install .').
;;
;;   (add-to-list 'load-path "/path/to/vigil/editors/emacs")
;;   (require 'vigil-dap)
;;
;; then M-x dap-debug and pick one of the "vigil:" templates.

;;; Code:

(require 'dap-mode)

(defgroup vigil-dap nil
  "Debug Python 2.7 programs with vigil."
  :group 'dap-mode)

(defcustom vigil-dap-python "python2.7"
  "The Python 2.7 interpreter that runs the adapter (and launched programs)."
  :type 'string
  :group 'vigil-dap)

(defun vigil-dap--populate (conf)
  "Complete the debug configuration CONF for vigil's adapter."
  (let ((python (or (plist-get conf :python) vigil-dap-python)))
    (setq conf (plist-put conf :python python))
    (setq conf (plist-put conf :dap-server-path (list python "-m" "vigil.dap")))
    (when (and (equal (plist-get conf :request) "launch")
               (not (plist-get conf :program))
               (not (plist-get conf :module)))
      (setq conf (plist-put conf :program (buffer-file-name))))
    (when (eq (plist-get conf :processId) 'ask)
      (setq conf (plist-put conf :processId (read-number "vigil: process id: "))))
    (when (eq (plist-get conf :connect) 'ask)
      (setq conf (plist-put conf :connect
                            (list :host "127.0.0.1"
                                  :port (read-number "vigil: port: " 5678)))))
    conf))

(dap-register-debug-provider "vigil" #'vigil-dap--populate)

(dap-register-debug-template
 "vigil: launch this file"
 (list :type "vigil" :request "launch" :name "vigil: launch this file"
       :args [] :cwd nil :stopOnEntry :json-false))

(dap-register-debug-template
 "vigil: attach to a listening program"
 (list :type "vigil" :request "attach" :name "vigil: attach to a listening program"
       :connect 'ask))

(dap-register-debug-template
 "vigil: attach to a process"
 (list :type "vigil" :request "attach" :name "vigil: attach to a process"
       :processId 'ask))

(provide 'vigil-dap)
;;; vigil-dap.el ends here
