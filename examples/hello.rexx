/* hello.rexx: sends a few log records with VERNAK and prints each result.  */
/* usage: regina hello.rexx [host [port]]   (defaults 127.0.0.1 and 5140)   */
/* libvavedeza.so must be where the loader finds it: installed (ldconfig)   */
/* or in a folder named by LD_LIBRARY_PATH.                                 */
parse arg host port .
if host = '' then host = '127.0.0.1'
if port = '' then port = 5140

call RxFuncAdd 'VERNAK', 'vavedeza', 'VERNAK'

message.1 = 'hello from REXX'
message.2 = 'sent at' time('L') 'on' date('S')
message.3 = 'a tab' || '09'x || 'and a line end' || '0a'x || 'travel as they are'
message.0 = 3

do i = 1 to message.0
  result = VERNAK(host, port, message.i)
  say 'message' i 'sent to' host':'port', result' result
end
