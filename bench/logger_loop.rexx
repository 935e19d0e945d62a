/* N messages from REXX through util-linux logger, one process each:
   logger_loop.rexx HOST PORT N */
parse arg host port n .
command = 'logger --tcp -n' host '-P' port '"bench record from REXX and logger"'
failed = 0
do i = 1 to n
  address system command
  if rc <> 0 then failed = failed + 1
end
if failed > 0 then exit 1
exit 0
