var addEv=window.addEventListener.bind(window);var fs=false;var isTop=(function(){try{return window.top===window;}catch(e){return false;}})();
function relay(v){var f=window.frames,n=0;try{n=f.length;}catch(e){n=0;}for(var i=0;i<n;i++){try{f[i].postMessage({t:TOK,v:v},'*');}catch(e){}}}
addEv(TOK,function(e){fs=!!(e&&e.detail);relay(fs);});
addEv('message',function(e){var d;try{d=e.data;if(!d||typeof d!=='object'||d.t!==TOK)return;}catch(x){return;}if(d.v==='?'){if(e.source){try{e.source.postMessage({t:TOK,v:fs},'*');}catch(x){}}return;}if(isTop)return;var p=null;try{p=window.parent;}catch(x){p=null;}if(e.source!==p)return;fs=!!d.v;relay(fs);});
if(!isTop){try{window.parent.postMessage({t:TOK,v:'?'},'*');}catch(e){}}
